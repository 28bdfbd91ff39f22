#pragma once
// The gRPC server reflection service (protocol v1), independent of any transport: built once
// from encoded FileDescriptorSets, then shared read-only by every reflection call. The gRPC
// server feeds each request message of a ServerReflectionInfo stream to `answer` and sends
// back the response, or ends the stream with the status it returns.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/grpc/status.h"
#include "protocol/reflection/descriptor_index.h"
#include "reflection_v1.vpb.h"

namespace velmora::reflection {

// The protocol's message types, generated from reflection_v1.proto.
namespace v1 = ::grpc::reflection::v1;

inline constexpr std::string_view kServiceName = "grpc.reflection.v1.ServerReflection";
inline constexpr std::string_view kMethodName = "ServerReflectionInfo";
inline constexpr std::string_view kMethodPath =
    "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

class Reflection {
 public:
  // Registers the sets in order: files of an earlier set win over same-named later ones.
  // `service_names` are the services a list request answers, in this order; when empty,
  // every service of the registered files is listed. Fails when a set does not decode or a
  // file or element in it has no name.
  static std::expected<Reflection, std::string> build(std::span<const std::string_view> sets,
                                                      std::vector<std::string> service_names);

  // Answers one request. The error is the status that ends the response stream.
  std::expected<v1::ServerReflectionResponse, grpc::Status> answer(
      const v1::ServerReflectionRequest& request) const;

  // The same on the wire: an encoded request in, an encoded response out. A request that
  // does not decode gives INTERNAL with the decoder's text, as for any other gRPC message.
  std::expected<std::string, grpc::Status> answer(std::string_view encoded_request) const;

  std::span<const std::string> services() const { return services_; }
  const DescriptorIndex& index() const { return index_; }

 private:
  DescriptorIndex index_;
  std::vector<std::string> services_;
};

}  // namespace velmora::reflection
