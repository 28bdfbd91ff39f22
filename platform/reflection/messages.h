/*
 * Plain value types for one request and one response, each oneof held as a std::variant whose
 * first alternative, std::monostate, is what a fresh object holds. The string-valued request
 * members are separate structs, so the active type alone tells a file name from a symbol.
 * Comparison is memberwise, and variants holding different alternatives are unequal even when
 * their strings match.
 */
#pragma once
// The messages of the gRPC server reflection protocol v1 (package grpc.reflection.v1), with
// their binary encoding. Only requests are decoded and only responses encoded, which is all a
// reflection server needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/reflection/wire.h"

namespace velmora::reflection {

struct ExtensionRequest {
  std::string containing_type;
  int32_t extension_number = 0;
  bool operator==(const ExtensionRequest&) const = default;
};

struct ServerReflectionRequest {
  // Members of the oneof `message_request`, in declaration order.
  struct FileByFilename {
    std::string value;
    bool operator==(const FileByFilename&) const = default;
  };
  struct FileContainingSymbol {
    std::string value;
    bool operator==(const FileContainingSymbol&) const = default;
  };
  struct AllExtensionNumbersOfType {
    std::string value;
    bool operator==(const AllExtensionNumbersOfType&) const = default;
  };
  struct ListServices {
    // Reflection::answer does not read this text: it lists the same services whatever the value.
    std::string value;
    bool operator==(const ListServices&) const = default;
  };
  using MessageRequest = std::variant<std::monostate, FileByFilename, FileContainingSymbol,
                                      ExtensionRequest, AllExtensionNumbersOfType, ListServices>;

  std::string host;
  // Reflection::answer dispatches on the type held here and refuses std::monostate as an invalid
  // argument.
  MessageRequest message_request;

  static wire::Result<ServerReflectionRequest> decode(std::string_view bytes);
  size_t encoded_len() const;
  void encode(std::string& out) const;
  bool operator==(const ServerReflectionRequest&) const = default;
};

struct FileDescriptorResponse {
  std::vector<std::string> file_descriptor_proto;  // encoded FileDescriptorProto each
  bool operator==(const FileDescriptorResponse&) const = default;
};

struct ExtensionNumberResponse {
  std::string base_type_name;
  std::vector<int32_t> extension_number;
  bool operator==(const ExtensionNumberResponse&) const = default;
};

struct ServiceResponse {
  std::string name;
  bool operator==(const ServiceResponse&) const = default;
};

struct ListServiceResponse {
  std::vector<ServiceResponse> service;
  bool operator==(const ListServiceResponse&) const = default;
};

// Reflection::answer reports its failures as a grpc::Status, so it does not produce this
// alternative.
struct ErrorResponse {
  int32_t error_code = 0;
  std::string error_message;
  bool operator==(const ErrorResponse&) const = default;
};

struct ServerReflectionResponse {
  using MessageResponse = std::variant<std::monostate, FileDescriptorResponse,
                                       ExtensionNumberResponse, ListServiceResponse, ErrorResponse>;

  std::string valid_host;
  // Optional so that an absent request differs from one whose fields are all empty;
  // Reflection::answer fills it with a copy of the request.
  std::optional<ServerReflectionRequest> original_request;
  MessageResponse message_response;

  // Responses are only decoded by clients and tests.
  static wire::Result<ServerReflectionResponse> decode(std::string_view bytes);
  size_t encoded_len() const;
  void encode(std::string& out) const;
  std::string encode() const {
    std::string out;
    // Only a capacity hint: it saves regrowth while encoding and leaves the length at zero.
    out.reserve(encoded_len());
    encode(out);
    return out;
  }
  bool operator==(const ServerReflectionResponse&) const = default;
};

}  // namespace velmora::reflection
