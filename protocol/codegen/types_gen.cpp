// The C++ types of a .proto file: enums, oneof unions and message structs.

#include <set>

#include "protocol/codegen/emit.h"
#include "protocol/codegen/extension.h"
#include "protocol/codegen/names.h"

namespace velmora::codegen {

std::string header_name(const gp::FileDescriptor* file) {
  return file_stem(file) + ".vpb.h";
}
std::string source_name(const gp::FileDescriptor* file) {
  return file_stem(file) + ".vpb.cc";
}

std::string oneof_struct(const gp::OneofDescriptor* oneof) {
  return upper_camel(oneof->name());
}

std::string oneof_accessor(const gp::FieldDescriptor* member) {
  std::string name = cpp_ident(member->name());
  if (name == "value" || name == "which" || name == "has_value") name += "_";
  return name;
}

std::string oneof_case(const gp::FieldDescriptor* member) {
  std::string name = "k" + upper_camel(member->name());
  if (name == "kNone") name += "_";  // kNone is the unset case
  return name;
}

std::string member_name(const gp::FieldDescriptor* field) {
  return cpp_ident(field->name());
}

namespace {

void emit_enum(const gp::EnumDescriptor* e, std::string& out) {
  put(out, "namespace {} {{\n", type_ns(e).substr(0));
  put(out, "enum {} : int32_t {{\n", e->name());
  for (int i = 0; i < e->value_count(); ++i)
    put(out, "  {} = {},\n", e->value(i)->name(), e->value(i)->number());
  put(out, "}};\n");
  put(out, "inline constexpr ::velmora::pb::EnumValue k{}Values[] = {{\n", e->name());
  for (int i = 0; i < e->value_count(); ++i)
    put(out, "    {{\"{}\", {}}},\n", e->value(i)->name(), e->value(i)->number());
  put(out, "}};\n");
  put(out,
      "inline ::std::span<const ::velmora::pb::EnumValue> {}_values() {{ return k{}Values; }}\n",
      e->name(), e->name());
  put(out, "}}  // namespace {}\n\n", type_ns(e));
}

// The C++ type a oneof member holds, and how to reach the message inside a Box.
std::string member_value_type(const gp::FieldDescriptor* f, const FileModel& model) {
  return value_type(f, model.boxed.contains(f));
}

void emit_oneof(const gp::OneofDescriptor* o, const FileModel& model, std::string& out) {
  std::string name = oneof_struct(o);
  put(out, "namespace {} {{\n", inner_ns(o->containing_type()));
  put(out, "// The oneof `{}` of {}: empty or exactly one member.\n", o->name(),
      o->containing_type()->full_name());
  put(out, "struct {} {{\n", name);
  put(out, "  enum class Case : uint8_t {{\n    kNone = 0,\n");
  for (int i = 0; i < o->field_count(); ++i)
    put(out, "    {} = {},\n", oneof_case(o->field(i)), i + 1);
  put(out, "  }};\n");
  put(out, "  ::std::variant<::std::monostate");
  for (int i = 0; i < o->field_count(); ++i)
    put(out, ", {}", member_value_type(o->field(i), model));
  put(out, "> value;\n\n");
  put(out, "  Case which() const {{ return static_cast<Case>(value.index()); }}\n");
  put(out, "  bool has_value() const {{ return value.index() != 0; }}\n");
  for (int i = 0; i < o->field_count(); ++i) {
    const gp::FieldDescriptor* f = o->field(i);
    std::string t = value_type(f, false);
    std::string acc = oneof_accessor(f);
    if (model.boxed.contains(f)) {
      // The member's type is not complete yet: defined at the end of the header.
      put(out, "  const {}* {}() const;\n  {}* {}();\n  {}& set_{}();\n  {}& set_{}({} v);\n", t,
          acc, t, acc, t, acc, t, acc, t);
      continue;
    }
    std::string get = fmt::format("::std::get<{}>(value)", i + 1);
    put(out, "  const {}* {}() const {{ return value.index() == {} ? &{} : nullptr; }}\n", t, acc,
        i + 1, get);
    put(out, "  {}* {}() {{ return value.index() == {} ? &{} : nullptr; }}\n", t, acc, i + 1, get);
    put(out,
        "  {0}& set_{1}({0} v = {{}}) {{ return value.template emplace<{2}>(::std::move(v)); }}\n",
        t, acc, i + 1);
  }
  put(out, "  bool operator==(const {}&) const = default;\n", name);
  put(out, "}};\n");
  put(out, "}}  // namespace {}\n\n", inner_ns(o->containing_type()));
}

void emit_struct(const gp::Descriptor* m, const FileModel& model, std::string& out) {
  put(out, "namespace {} {{\n", type_ns(m));
  put(out, "struct {} {{\n", m->name());
  // Aliases for the nested types, so that `Parent::Nested` reads as in the schema.
  std::set<std::string> aliases = {m->name()};  // a member type may not share the struct's name
  std::string inner = inner_ns(m);
  for (int i = 0; i < m->nested_type_count(); ++i) {
    const gp::Descriptor* n = m->nested_type(i);
    if (is_map_entry(n)) continue;
    if (aliases.insert(n->name()).second) put(out, "  using {0} = {1}::{0};\n", n->name(), inner);
  }
  for (int i = 0; i < m->enum_type_count(); ++i) {
    const gp::EnumDescriptor* e = m->enum_type(i);
    if (aliases.insert(e->name()).second) put(out, "  using {0} = {1}::{0};\n", e->name(), inner);
  }
  for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
    std::string n = oneof_struct(m->oneof_decl(i));
    if (aliases.insert(n).second) put(out, "  using {0} = {1}::{0};\n", n, inner);
  }
  if (aliases.size() > 1) out += "\n";

  std::set<const gp::OneofDescriptor*> done;
  for (int i = 0; i < m->field_count(); ++i) {
    const gp::FieldDescriptor* f = m->field(i);
    if (const gp::OneofDescriptor* o = f->real_containing_oneof()) {
      if (done.insert(o).second)
        put(out, "  ::{}::{} {};\n", inner, oneof_struct(o), cpp_ident(o->name()));
      continue;
    }
    std::string t = member_type(f, model);
    bool plain_scalar =
        !f->is_repeated() && f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE &&
        !is_optional_scalar(f) && f->cpp_type() != gp::FieldDescriptor::CPPTYPE_STRING;
    put(out, "  {} {}{};\n", t, member_name(f), plain_scalar ? "{}" : "");
  }
  if (model.keep_unknown.contains(m)) {
    put(out,
        "  // Fields this schema does not define, as decoded (key and value bytes, in order);\n"
        "  // written back after the defined fields.\n  ::std::string {};\n",
        kUnknownFieldsMember);
  }
  put(out, "\n  static constexpr ::std::string_view kFullName = \"{}\";\n", m->full_name());
  emit_binary_members(m, out);
  put(out, "  void clear();\n");
  put(out, "  bool operator==(const {}&) const = default;\n", m->name());
  for (Extension* e : extensions()) e->struct_members(m, model, out);
  put(out, "}};\n");
  put(out, "}}  // namespace {}\n\n", type_ns(m));
  for (Extension* e : extensions()) e->header_after(m, model, out);
}

}  // namespace

void emit_header(const FileModel& model, std::string& out) {
  const gp::FileDescriptor* file = model.file;
  put(out, "// Generated by protoc-gen-velmora from {}. Do not edit.\n#pragma once\n\n",
      file->name());
  out +=
      "#include <cstddef>\n#include <cstdint>\n#include <expected>\n#include <optional>\n"
      "#include <span>\n#include <string>\n#include <string_view>\n#include <unordered_map>\n"
      "#include <variant>\n#include <vector>\n\n"
      "#include \"protocol/runtime/box.h\"\n#include \"protocol/runtime/decode_error.h\"\n"
      "#include \"protocol/runtime/message_ops.h\"\n#include \"protocol/runtime/wire.h\"\n";
  for (int i = 0; i < file->dependency_count(); ++i)
    put(out, "#include \"{}\"\n", header_name(file->dependency(i)));
  for (Extension* e : extensions()) e->header_includes(file, out);
  out += "\n";

  for (const gp::Descriptor* m : model.messages)
    put(out, "namespace {} {{ struct {}; }}\n", type_ns(m), m->name());
  out += "\n";
  for (const gp::EnumDescriptor* e : model.enums) emit_enum(e, out);
  for (const gp::Descriptor* m : model.messages) {
    for (int i = 0; i < m->real_oneof_decl_count(); ++i) emit_oneof(m->oneof_decl(i), model, out);
    emit_struct(m, model, out);
  }
  // Accessors of boxed oneof members, now that every type is complete.
  for (const gp::Descriptor* m : model.messages) {
    for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
      const gp::OneofDescriptor* o = m->oneof_decl(i);
      std::string s = "::" + inner_ns(m) + "::" + oneof_struct(o);
      for (int j = 0; j < o->field_count(); ++j) {
        const gp::FieldDescriptor* f = o->field(j);
        if (!model.boxed.contains(f)) continue;
        std::string t = value_type(f, false);
        std::string acc = oneof_accessor(f);
        put(out,
            "inline const {0}* {1}::{2}() const {{ return value.index() == {3} ? "
            "&*::std::get<{3}>(value) : nullptr; }}\n",
            t, s, acc, j + 1);
        put(out,
            "inline {0}* {1}::{2}() {{ return value.index() == {3} ? &*::std::get<{3}>(value) : "
            "nullptr; }}\n",
            t, s, acc, j + 1);
        put(out, "inline {0}& {1}::set_{2}() {{ return *value.template emplace<{3}>(); }}\n", t, s,
            acc, j + 1);
        put(out,
            "inline {0}& {1}::set_{2}({0} v) {{ return *value.template "
            "emplace<{3}>(::std::move(v)); }}\n",
            t, s, acc, j + 1);
      }
    }
  }
}

}  // namespace velmora::codegen
