#pragma once

// The emitters of the generator, one per concern, each writing into a string.

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <iterator>
#include <string>
#include <vector>

#include "protocol/codegen/model.h"

namespace velmora::codegen {

namespace gp = google::protobuf;

template <class... Args>
void put(std::string& out, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
}

// types_gen.cpp: enums, oneof unions and message structs of a file's header.
void emit_header(const FileModel& model, std::string& out);
// binary_gen.cpp: declarations inside each struct, and the definitions in the source file.
void emit_binary_members(const gp::Descriptor* message, std::string& out);
void emit_binary_source(const gp::Descriptor* message, const FileModel& model, std::string& out);
// registry_gen.cpp: the registry of every message type, by full name.
void emit_registry(const std::vector<const gp::FileDescriptor*>& files, std::string& header,
                   std::string& source);

// "a/b.proto" -> "a/b.vpb.h"
std::string header_name(const gp::FileDescriptor* file);
std::string source_name(const gp::FileDescriptor* file);

// Name of the oneof's struct ("MessageType") and its accessors ("noop_request").
std::string oneof_struct(const gp::OneofDescriptor* oneof);
std::string oneof_accessor(const gp::FieldDescriptor* member);
std::string oneof_case(const gp::FieldDescriptor* member);
// Escaped C++ name of a field member.
std::string member_name(const gp::FieldDescriptor* field);

}  // namespace velmora::codegen
