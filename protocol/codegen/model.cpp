/*
 * Answers the schema questions that the emitters share: which C++ type a field gets, how it is
 * tagged on the wire, and in which order structs and fields are written. build_model gathers a
 * file's messages and enums, then orders the messages so that a struct follows those it holds by
 * value, marking the fields that must be boxed to break cycles. member_type depends on those
 * marks, so it needs a model that is already built. nested_closure works on a whole pool instead
 * and follows fields across files.
 */
#include "protocol/codegen/model.h"

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "protocol/codegen/names.h"

namespace velmora::codegen {

bool is_map_entry(const gp::Descriptor* message) {
  return message->options().map_entry();
}

// Strings, bytes and enums count as scalars here; message fields are excluded because member_type
// makes them optional with or without the keyword.
bool is_optional_scalar(const gp::FieldDescriptor* field) {
  return field->has_optional_keyword() && field->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE;
}

bool is_packable(const gp::FieldDescriptor* field) {
  return field->is_repeated() && !field->is_map() && field->is_packable();
}

int wire_type_of(const gp::FieldDescriptor* field) {
  using F = gp::FieldDescriptor;
  // Gives the type of a single element: a repeated int32 yields 0 whether or not it is packed. The
  // default covers the varint types, including bool and enum.
  switch (field->type()) {
    case F::TYPE_DOUBLE:
    case F::TYPE_FIXED64:
    case F::TYPE_SFIXED64:
      return 1;
    case F::TYPE_FLOAT:
    case F::TYPE_FIXED32:
    case F::TYPE_SFIXED32:
      return 5;
    case F::TYPE_STRING:
    case F::TYPE_BYTES:
    case F::TYPE_MESSAGE:
    case F::TYPE_GROUP:
      return 2;
    default:
      return 0;
  }
}

const char* wire_type_const(int wire_type) {
  switch (wire_type) {
    case 0:
      return "::velmora::pb::kVarint";
    case 1:
      return "::velmora::pb::kSixtyFourBit";
    case 2:
      return "::velmora::pb::kLengthDelimited";
    case 5:
      return "::velmora::pb::kThirtyTwoBit";
  }
  return "?";
}

std::string value_type(const gp::FieldDescriptor* field, bool boxed) {
  using F = gp::FieldDescriptor;
  switch (field->cpp_type()) {
    case F::CPPTYPE_INT32:
      return "int32_t";
    case F::CPPTYPE_INT64:
      return "int64_t";
    case F::CPPTYPE_UINT32:
      return "uint32_t";
    case F::CPPTYPE_UINT64:
      return "uint64_t";
    case F::CPPTYPE_DOUBLE:
      return "double";
    case F::CPPTYPE_FLOAT:
      return "float";
    case F::CPPTYPE_BOOL:
      return "bool";
    // An enum is held as its number, so a value that the schema does not declare still fits.
    case F::CPPTYPE_ENUM:
      return "int32_t";
    case F::CPPTYPE_STRING:
      return "::std::string";
    case F::CPPTYPE_MESSAGE: {
      std::string t = qualified(field->message_type());
      return boxed ? "::velmora::pb::Box<" + t + ">" : t;
    }
  }
  return "?";
}

std::string member_type(const gp::FieldDescriptor* field, const FileModel& model) {
  bool boxed = model.boxed.contains(field);
  // Must come before the repeated test, since protobuf reports a map field as repeated too. Boxing
  // applies to the map's value, not to its key.
  if (field->is_map()) {
    const gp::Descriptor* entry = field->message_type();
    return "::std::unordered_map<" + value_type(entry->map_key(), false) + ", " +
           value_type(entry->map_value(), boxed) + ">";
  }
  if (field->is_repeated()) return "::std::vector<" + value_type(field, boxed) + ">";
  if (field->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE || is_optional_scalar(field))
    return "::std::optional<" + value_type(field, boxed) + ">";
  return value_type(field, boxed);
}

std::vector<const gp::FieldDescriptor*> plain_fields(const gp::Descriptor* message) {
  std::vector<const gp::FieldDescriptor*> out;
  for (int i = 0; i < message->field_count(); ++i) {
    const gp::FieldDescriptor* f = message->field(i);
    // The synthetic oneof behind a proto3 optional is not a real one, so such a field stays plain.
    if (f->real_containing_oneof() == nullptr) out.push_back(f);
  }
  return out;
}

std::vector<EncodeItem> encode_order(const gp::Descriptor* message) {
  std::vector<std::pair<int, EncodeItem>> items;
  for (const gp::FieldDescriptor* f : plain_fields(message))
    items.push_back({f->number(), {f, nullptr}});
  for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
    const gp::OneofDescriptor* o = message->oneof_decl(i);
    // A oneof takes the place of its lowest member number. With plain fields 1 and 5 and a oneof
    // of 7 and 3, the order is 1, the oneof, 5. A oneof must have at least one field for this to
    // work.
    int lowest = o->field(0)->number();
    for (int j = 1; j < o->field_count(); ++j) lowest = std::min(lowest, o->field(j)->number());
    items.push_back({lowest, {nullptr, o}});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EncodeItem> out;
  for (auto& [n, item] : items) out.push_back(item);
  return out;
}

std::vector<unsigned> key_bytes(int number, int wire_type) {
  // Encodes the field key as a varint, low seven bits first. Field 16 with wire type 2 gives 16 *
  // 8 + 2 = 130, hence the bytes 0x82 and 0x01; field 1 with type 2 fits in the single byte 0x0a.
  // Widening before the shift keeps large field numbers from overflowing int.
  uint64_t v = (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(wire_type);
  std::vector<unsigned> out;
  while (v >= 0x80) {
    out.push_back(static_cast<unsigned>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<unsigned>(v));
  return out;
}

namespace {

void collect(const gp::Descriptor* m, std::vector<const gp::Descriptor*>& messages,
             std::vector<const gp::EnumDescriptor*>& enums) {
  // Map entries are represented by the map member itself and get no struct.
  if (is_map_entry(m)) return;
  messages.push_back(m);
  for (int i = 0; i < m->enum_type_count(); ++i) enums.push_back(m->enum_type(i));
  for (int i = 0; i < m->nested_type_count(); ++i) collect(m->nested_type(i), messages, enums);
}

// The message a field holds by value inside the struct (null for scalars).
const gp::Descriptor* held_message(const gp::FieldDescriptor* f) {
  if (f->is_map()) {
    const gp::FieldDescriptor* v = f->message_type()->map_value();
    return v->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE ? v->message_type() : nullptr;
  }
  return f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE ? f->message_type() : nullptr;
}

}  // namespace

FileModel build_model(const gp::FileDescriptor* file) {
  FileModel model;
  model.file = file;
  std::vector<const gp::Descriptor*> all;
  for (int i = 0; i < file->enum_type_count(); ++i) model.enums.push_back(file->enum_type(i));
  for (int i = 0; i < file->message_type_count(); ++i)
    collect(file->message_type(i), all, model.enums);

  // Depth-first, post-order in declaration order; a reference back to a message still on
  // the stack closes a cycle and is boxed (a std::vector of an incomplete type is fine).
  enum class State { New, Open, Done };
  std::map<const gp::Descriptor*, State> state;
  for (const gp::Descriptor* m : all) state[m] = State::New;
  std::function<void(const gp::Descriptor*)> visit = [&](const gp::Descriptor* m) {
    state[m] = State::Open;
    for (int i = 0; i < m->field_count(); ++i) {
      const gp::FieldDescriptor* f = m->field(i);
      const gp::Descriptor* dep = held_message(f);
      // Types from other files need no ordering here, and proto imports cannot form a cycle.
      if (dep == nullptr || dep->file() != file) continue;
      State s = state[dep];
      if (s == State::New) {
        visit(dep);
      } else if (s == State::Open) {
        // If A holds B and B holds A, visiting A opens B, whose field back to A is boxed; B is
        // then listed before A. Map values are boxed as well, because std::unordered_map, unlike
        // std::vector, is not guaranteed to accept an incomplete type.
        if (!(f->is_repeated() && !f->is_map())) model.boxed.insert(f);
      }
    }
    state[m] = State::Done;
    model.messages.push_back(m);
  };
  for (const gp::Descriptor* m : all)
    if (state[m] == State::New) visit(m);
  return model;
}

std::set<const gp::Descriptor*> nested_closure(const gp::DescriptorPool* pool,
                                               const std::vector<std::string>& full_names,
                                               std::string* error) {
  std::set<const gp::Descriptor*> out;
  std::vector<const gp::Descriptor*> pending;
  for (const std::string& name : full_names) {
    const gp::Descriptor* m = pool->FindMessageTypeByName(name);
    if (m == nullptr) {
      *error = "keep_unknown: no message " + name + " in the schema";
      // One unknown name discards the whole result. A successful call leaves *error untouched, and
      // an empty list of names also gives an empty set, so callers must tell failure by the error
      // text.
      return {};
    }
    pending.push_back(m);
  }
  while (!pending.empty()) {
    const gp::Descriptor* m = pending.back();
    pending.pop_back();
    // Skipping messages already in the set ends the walk on recursive types.
    if (!out.insert(m).second) continue;
    for (int i = 0; i < m->field_count(); ++i) {
      if (const gp::Descriptor* held = held_message(m->field(i))) pending.push_back(held);
    }
  }
  return out;
}

}  // namespace velmora::codegen
