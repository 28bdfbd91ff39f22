#include "platform/grpc/server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>

#include "platform/grpc/memory_trimmer.h"

namespace velmora::grpc {

AcceptErrorKind classify_accept_error(const std::error_code& error) {
  if (error == asio::error::eof) return AcceptErrorKind::kTransient;
  if (error.category() != asio::error::get_system_category() &&
      error.category() != std::system_category()) {
    return AcceptErrorKind::kFatal;
  }
  switch (error.value()) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case EAGAIN:
    case EINTR:
    case EPROTO:
    // Linux reports pending network errors of the new connection through accept.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptErrorKind::kTransient;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptErrorKind::kResources;
    default:
      return AcceptErrorKind::kFatal;
  }
}

Server::Server(ServerOptions options)
    : options_(std::move(options)), router_(std::make_shared<Router>()) {
  if (!options_.log_error) {
    options_.log_error = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
  }
  unsigned threads = options_.threads != 0 ? options_.threads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<asio::io_context>(1));
}

Server::~Server() {
  stop();
  for (auto& worker : workers_) worker->stop();
  for (auto& thread : threads_) thread.join();
}

void Server::add_service(std::shared_ptr<Service> service) {
  router_->add(std::move(service));
}

std::expected<asio::ip::tcp::endpoint, std::error_code> Server::bind(
    const asio::ip::tcp::endpoint& endpoint) {
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  asio::error_code ec;
  acceptor_.assign(endpoint.protocol(), fd, ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  // SOMAXCONN, which the kernel caps at net.core.somaxconn: a burst of agents reconnecting at
  // once (after a restart or a network blip) waits in the queue rather than being dropped.
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor_.close(ignored);
    return std::unexpected(ec);
  }
  auto local = acceptor_.local_endpoint(ec);
  if (ec) return std::unexpected(ec);
  return local;
}

void Server::accept_next() {
  auto& worker = *workers_[next_worker_];
  next_worker_ = (next_worker_ + 1) % workers_.size();
  acceptor_.async_accept(worker, [this](asio::error_code ec, asio::ip::tcp::socket socket) {
    if (!ec) {
      asio::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      try {
        auto executor = socket.get_executor();
        ConnectionLimits limits;
        limits.memory_budget = options_.connection_memory_budget;
        limits.handshake_timeout = options_.handshake_timeout;
        limits.stalled_output_timeout = options_.stalled_output_timeout;
        limits.log_error = options_.log_error;
        auto connection =
            std::make_shared<Connection>(std::move(socket), router_, std::move(limits));
        asio::post(executor, [connection] { connection->start(); });
      } catch (const std::exception& e) {
        // Out of memory for one more connection: drop it, keep serving the others.
        options_.log_error(fmt::format("accepting a connection failed: {}", e.what()));
      }
      accept_next();
      return;
    }
    if (ec == asio::error::operation_aborted && !acceptor_.is_open()) return;  // stop()
    switch (classify_accept_error(ec)) {
      case AcceptErrorKind::kTransient:
        accept_next();
        return;
      case AcceptErrorKind::kResources:
        // Out of descriptors or memory: the condition passes once connections close, so
        // wait a moment and accept again rather than give up serving.
        options_.log_error(fmt::format("accept failed: {}; retrying shortly", ec.message()));
        pause_.expires_after(std::chrono::milliseconds(100));
        pause_.async_wait([this](asio::error_code wait_error) {
          if (!wait_error && acceptor_.is_open()) accept_next();
        });
        return;
      case AcceptErrorKind::kFatal:
        accept_error_ = ec;
        accept_context_.stop();
        return;
    }
  });
}

std::expected<void, std::error_code> Server::serve() {
  // Started here, before any connection exists, so that nothing while serving has to create a
  // thread; without it freed memory is only not returned early.
  if (auto error = MemoryTrimmer::process().start(); !error.empty()) {
    options_.log_error(fmt::format("memory trimmer not started: {}", error));
  }
  for (auto& worker : workers_) {
    threads_.emplace_back([context = worker.get()] {
      auto guard = asio::make_work_guard(*context);
      context->run();
    });
  }
  accept_next();
  accept_context_.run();
  if (accept_error_) return std::unexpected(accept_error_);
  return {};
}

void Server::stop() {
  asio::post(accept_context_, [this] {
    asio::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  });
}

}  // namespace velmora::grpc
