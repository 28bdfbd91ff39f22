#pragma once
// The gRPC server: a listening socket, an accept loop and one event loop per worker thread.
// Each accepted connection is handed to the next loop in turn and stays there with all its
// calls.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/grpc/connection.h"
#include "platform/grpc/service.h"

namespace velmora::grpc {

struct ServerOptions {
  // Worker loops; 0 means one per processor.
  unsigned threads = 0;
  // Receives the accept failures that do not end serving (resources ran out) and the
  // failures that end a connection unexpectedly. Defaults to a line on standard error.
  std::function<void(std::string_view)> log_error;
  // What each connection may hold for its client, and how long it may take over its
  // handshake (see ConnectionLimits).
  size_t connection_memory_budget = kConnectionMemoryBudget;
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  std::chrono::milliseconds stalled_output_timeout = kStalledOutputTimeout;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void add_service(std::shared_ptr<Service> service);

  // Opens the listening socket (closed on exec, address reuse, backlog 128). Returns the bound
  // address (the port filled in when 0 was asked for).
  std::expected<asio::ip::tcp::endpoint, std::error_code> bind(
      const asio::ip::tcp::endpoint& endpoint);

  // Runs the accept loop on the calling thread until serving ends: returns the accept error
  // that ended it (not a transient one, not a shortage of resources), or nothing after stop().
  std::expected<void, std::error_code> serve();

  // Ends serve() from any thread.
  void stop();

 private:
  void accept_next();

  ServerOptions options_;
  std::shared_ptr<Router> router_;
  asio::io_context accept_context_{1};
  asio::ip::tcp::acceptor acceptor_{accept_context_};
  std::vector<std::unique_ptr<asio::io_context>> workers_;
  std::vector<std::thread> threads_;
  size_t next_worker_ = 0;
  std::error_code accept_error_;
  // Made up front: when descriptors have run out, nothing new should be needed to wait.
  asio::steady_timer pause_{accept_context_};
};

// How an accept failure is treated: dropped, paused on (resources ran out), or fatal.
enum class AcceptErrorKind { kTransient, kResources, kFatal };
AcceptErrorKind classify_accept_error(const std::error_code& error);

}  // namespace velmora::grpc
