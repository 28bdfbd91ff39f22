#pragma once

// What the emitters share about the messages of one .proto file: the order in which the
// structs are defined, which references are boxed, and per-field facts.

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>
#include <vector>

namespace velmora::codegen {

namespace gp = google::protobuf;

struct FileModel {
  const gp::FileDescriptor* file = nullptr;
  // Every message of the file (nested ones included, map entries excluded), ordered so
  // that each struct follows the structs it holds by value.
  std::vector<const gp::Descriptor*> messages;
  // Every enum of the file, nested ones included, in declaration order.
  std::vector<const gp::EnumDescriptor*> enums;
  // Message-typed fields (or oneof members, or map values) held through Box<T> because
  // they close a cycle of by-value references.
  std::set<const gp::FieldDescriptor*> boxed;
  // Messages that keep the fields they do not define: the bytes of each such field, as
  // decoded, are written back after the defined fields. Every other message drops them.
  std::set<const gp::Descriptor*> keep_unknown;
};

FileModel build_model(const gp::FileDescriptor* file);

// The messages given by full name and every message they hold, directly or deeper (the
// values of maps included): a record and the records nested in it. Empty with an error
// text when a name is not in the schema.
std::set<const gp::Descriptor*> nested_closure(const gp::DescriptorPool* pool,
                                               const std::vector<std::string>& full_names,
                                               std::string* error);

// The name of the member that holds a message's undefined fields.
inline constexpr const char* kUnknownFieldsMember = "unknown_fields";

// An item of the encoding order: a plain field, or a whole oneof placed at its lowest
// member number.
struct EncodeItem {
  const gp::FieldDescriptor* field = nullptr;  // when not a oneof
  const gp::OneofDescriptor* oneof = nullptr;
};
std::vector<EncodeItem> encode_order(const gp::Descriptor* message);

// Fields of a message that are neither in a real oneof, in declaration order.
std::vector<const gp::FieldDescriptor*> plain_fields(const gp::Descriptor* message);

bool is_map_entry(const gp::Descriptor* message);
// An explicitly `optional` scalar (proto3 optional), held as std::optional<T>.
bool is_optional_scalar(const gp::FieldDescriptor* field);
bool is_packable(const gp::FieldDescriptor* field);

// Wire type of a value of the field's type (packing aside).
int wire_type_of(const gp::FieldDescriptor* field);
const char* wire_type_const(int wire_type);  // "::velmora::pb::kVarint", ...

// The C++ type of one value of the field (element type for repeated fields).
std::string value_type(const gp::FieldDescriptor* field, bool boxed);
// The C++ type of the struct member.
std::string member_type(const gp::FieldDescriptor* field, const FileModel& model);

// Key bytes of a field with the given wire type, as a list of byte values.
std::vector<unsigned> key_bytes(int number, int wire_type);

}  // namespace velmora::codegen
