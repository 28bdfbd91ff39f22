/*
 * Answers reflection queries from an index of descriptor sets that is filled once, when the object
 * is built. An encoded request is decoded, dispatched on its oneof member, answered with a file,
 * an empty extension list or the service names, and encoded again. Lookups that fail come back as
 * a grpc::Status rather than as a response message. Answering is const and only reads the index
 * and the name list.
 */
#include "platform/reflection/reflection.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

namespace velmora::reflection {

// Stops at the first set the index refuses and returns that error, so the caller gets either an
// object with every set added or none at all.
std::expected<Reflection, std::string> Reflection::build(std::span<const std::string_view> sets,
                                                         std::vector<std::string> service_names) {
  Reflection out;
  for (auto set : sets) {
    if (auto ok = out.index_.add_set(set); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (service_names.empty()) {
    auto all = out.index_.services();
    out.services_.assign(all.begin(), all.end());
  } else {
    // Names given by the caller replace the indexed ones and are taken as they stand, without a
    // lookup in the index.
    out.services_ = std::move(service_names);
  }
  return out;
}

std::expected<ServerReflectionResponse, grpc::Status> Reflection::answer(
    const ServerReflectionRequest& request) const {
  using R = ServerReflectionRequest;
  using Answer = std::expected<ServerReflectionResponse::MessageResponse, grpc::Status>;
  auto file_answer = [](const DescriptorFile& file) -> Answer {
    // Only the file itself: a client asks for the dependencies it lacks by name.
    return FileDescriptorResponse{{file.encoded}};
  };

  Answer answer = std::visit(
      [&](const auto& member) -> Answer {
        using T = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::unexpected(
              grpc::Status(grpc::Code::kInvalidArgument, "invalid MessageRequest"));
        } else if constexpr (std::is_same_v<T, R::FileByFilename>) {
          const auto* file = index_.file_by_name(member.value);
          if (!file)
            return std::unexpected(grpc::Status(grpc::Code::kNotFound,
                                                fmt::format("file '{}' not found", member.value)));
          return file_answer(*file);
        } else if constexpr (std::is_same_v<T, R::FileContainingSymbol>) {
          const auto* file = index_.file_containing_symbol(member.value);
          if (!file)
            return std::unexpected(grpc::Status(
                grpc::Code::kNotFound, fmt::format("symbol '{}' not found", member.value)));
          return file_answer(*file);
        } else if constexpr (std::is_same_v<T, ExtensionRequest>) {
          return std::unexpected(
              grpc::Status(grpc::Code::kNotFound, "extensions are not supported"));
        } else if constexpr (std::is_same_v<T, R::AllExtensionNumbersOfType>) {
          // No extensions are indexed, so every type has none (and no name is echoed).
          return ExtensionNumberResponse{};
        } else {
          // Makes a new alternative in MessageRequest a compile error here instead of letting it
          // be answered with the service list.
          static_assert(std::is_same_v<T, R::ListServices>);
          ListServiceResponse list;
          list.service.reserve(services_.size());
          for (const auto& name : services_) list.service.push_back(ServiceResponse{name});
          return list;
        }
      },
      request.message_request);
  if (!answer) return std::unexpected(std::move(answer.error()));

  ServerReflectionResponse response;
  response.valid_host = request.host;
  response.original_request = request;
  response.message_response = std::move(*answer);
  return response;
}

std::expected<std::string, grpc::Status> Reflection::answer(
    std::string_view encoded_request) const {
  auto request = ServerReflectionRequest::decode(encoded_request);
  // Undecodable bytes give kInternal with the full decoder text, unlike a request that decodes but
  // has no member set, which gives kInvalidArgument.
  if (!request) return std::unexpected(grpc::Status(grpc::Code::kInternal, request.error().text()));
  auto response = answer(*request);
  if (!response) return std::unexpected(std::move(response.error()));
  return response->encode();
}

}  // namespace velmora::reflection
