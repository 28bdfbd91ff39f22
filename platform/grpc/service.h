#pragma once
// A gRPC service as the server routes to it, and the router that picks one by the first
// segment of the request path ("/{service}/{method}").

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/grpc/server_call.h"

namespace velmora::grpc {

class Service {
 public:
  virtual ~Service() = default;
  // The fully qualified service name, e.g. "velmora.agent.v2.Agent".
  virtual std::string_view name() const = 0;
  // Serves one call whose path names this service. Runs on the connection's loop and must end
  // the call with ServerCall::finish(); it is cancelled where it waits when the client resets
  // the stream, the connection is lost or the call's deadline passes before a reply.
  virtual asio::awaitable<void> serve(std::shared_ptr<ServerCall> call) = 0;
};

class Router {
 public:
  void add(std::shared_ptr<Service> service);
  // The service named by the first path segment, or null (the path then gets the
  // UNIMPLEMENTED reply).
  const std::shared_ptr<Service>* find(std::string_view path) const;

 private:
  // A handful of services: a scan without allocation beats hashing a temporary key.
  std::vector<std::pair<std::string, std::shared_ptr<Service>>> services_;
};

}  // namespace velmora::grpc
