/*
 * Builds an index over encoded descriptor sets and answers reflection requests from it. The index
 * is filled first and the list of service names settled after it; from then on the const answer
 * overloads just read that state. The wire overload decodes the request, passes it to the typed
 * overload and encodes the result, so both share one switch on the request's case. A failure is a
 * string while building and a grpc::Status while answering.
 */
#include "protocol/reflection/reflection.h"

#include <fmt/format.h>

#include <utility>

namespace velmora::reflection {

using Kind = v1::ServerReflectionRequest::MessageRequest::Case;

std::expected<Reflection, std::string> Reflection::build(std::span<const std::string_view> sets,
                                                         std::vector<std::string> service_names) {
  Reflection out;
  for (auto set : sets) {
    // The first set that is refused ends the build, and the partly filled Reflection is dropped
    // with it.
    if (auto ok = out.index_.add_set(set); !ok) return std::unexpected(std::move(ok.error()));
  }
  // This has to follow the loop, since the index knows all its services only after the last set.
  // Names given by the caller are taken as they are, without a lookup in the index.
  if (service_names.empty()) {
    auto all = out.index_.services();
    out.services_.assign(all.begin(), all.end());
  } else {
    out.services_ = std::move(service_names);
  }
  return out;
}

std::expected<v1::ServerReflectionResponse, grpc::Status> Reflection::answer(
    const v1::ServerReflectionRequest& request) const {
  v1::ServerReflectionResponse response;
  auto& answer = response.message_response;
  // Only the file itself: a client asks for the dependencies it lacks by name.
  auto file_answer = [&](const DescriptorFile& file) {
    answer.set_file_descriptor_response().file_descriptor_proto.push_back(file.encoded);
  };

  const auto& kind = request.message_request;
  switch (kind.which()) {
    case Kind::kNone:
      return std::unexpected(grpc::Status(grpc::Code::kInvalidArgument, "invalid MessageRequest"));
    case Kind::kFileByFilename: {
      const auto* file = index_.file_by_name(*kind.file_by_filename());
      if (!file)
        return std::unexpected(grpc::Status(
            grpc::Code::kNotFound, fmt::format("file '{}' not found", *kind.file_by_filename())));
      file_answer(*file);
      break;
    }
    case Kind::kFileContainingSymbol: {
      const auto* file = index_.file_containing_symbol(*kind.file_containing_symbol());
      if (!file)
        return std::unexpected(
            grpc::Status(grpc::Code::kNotFound,
                         fmt::format("symbol '{}' not found", *kind.file_containing_symbol())));
      file_answer(*file);
      break;
    }
    case Kind::kFileContainingExtension:
      return std::unexpected(grpc::Status(grpc::Code::kNotFound, "extensions are not supported"));
    case Kind::kAllExtensionNumbersOfType:
      // No extensions are indexed, so every type has none (and no type name is echoed).
      answer.set_all_extension_numbers_response();
      break;
    case Kind::kListServices: {
      auto& list = answer.set_list_services_response();
      list.service.reserve(services_.size());
      for (const auto& name : services_) list.service.push_back(v1::ServiceResponse{name});
      break;
    }
  }
  // Reached only by the cases that break out of the switch; an error has already returned and
  // carries no echo of the request.
  response.valid_host = request.host;
  response.original_request = request;
  return response;
}

std::expected<std::string, grpc::Status> Reflection::answer(
    std::string_view encoded_request) const {
  auto request = v1::ServerReflectionRequest::decode(encoded_request);
  if (!request) return std::unexpected(grpc::Status(grpc::Code::kInternal, request.error().text()));
  // The argument is a decoded message here, so this picks the typed overload and does not recurse.
  auto response = answer(*request);
  if (!response) return std::unexpected(std::move(response.error()));
  return response->encode_to_string();
}

}  // namespace velmora::reflection
