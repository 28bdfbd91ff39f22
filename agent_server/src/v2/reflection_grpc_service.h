#pragma once
// The reflection service "grpc.reflection.v1.ServerReflection" on the gRPC server: each
// request of a ServerReflectionInfo stream is answered in order from the shared, read-only
// reflection state; an error status ends the stream.

#include <memory>

#include "platform/grpc/service.h"
#include "protocol/reflection/reflection.h"

namespace velmora_agent_server::v2 {

class ReflectionGrpcService final : public ::velmora::grpc::Service {
 public:
  explicit ReflectionGrpcService(std::shared_ptr<const ::velmora::reflection::Reflection> state)
      : state_(std::move(state)) {}

  std::string_view name() const override { return ::velmora::reflection::kServiceName; }
  asio::awaitable<void> serve(std::shared_ptr<::velmora::grpc::ServerCall> call) override;

 private:
  std::shared_ptr<const ::velmora::reflection::Reflection> state_;
};

}  // namespace velmora_agent_server::v2
