/*
 * Generates, for each message other than a map entry, a C++ function that appends the message's
 * debug text, and hooks it into the code generator through one file-scope extension object. The
 * definition is built from a name and a block of statements per plain field, then per real oneof,
 * joined as "Type { a: ..., b: ... }". Statements are chosen by field type and call runtime
 * helpers; a message value calls the debug function of its own type. Building them also collects
 * the enum name tables, so the tables are declared only once all statements exist.
 */
#include "protocol/codegen/debug_gen.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "protocol/codegen/emit.h"
#include "protocol/codegen/extension.h"
#include "protocol/codegen/model.h"
#include "protocol/codegen/names.h"

namespace velmora::codegen {
namespace {

using F = gp::FieldDescriptor;

// A C++ string literal for a name made of identifier characters.
std::string literal(std::string_view text) {
  // Nothing is escaped, so a quote or backslash in text would break the generated literal. Callers
  // add only punctuation such as braces, parentheses, commas and colons to names.
  return fmt::format("\"{}\"", text);
}

// Function-local tables of enum debug names, one per enum type the message uses.
class EnumTables {
 public:
  // The name of the table for `e`, declaring it on first use.
  std::string table_for(const gp::EnumDescriptor* e) {
    // A table's number is its position in enums_, which only grows, so a name once handed out
    // stays valid. Two fields of the same enum share one table.
    for (size_t i = 0; i < enums_.size(); ++i) {
      if (enums_[i] == e) return fmt::format("kDebugNames{}", i);
    }
    enums_.push_back(e);
    return fmt::format("kDebugNames{}", enums_.size() - 1);
  }

  // Covers only the enums seen so far, so it must be called after the last table_for; otherwise a
  // statement would refer to an undeclared table.
  std::string declarations() const {
    std::string out;
    for (size_t i = 0; i < enums_.size(); ++i) {
      const gp::EnumDescriptor* e = enums_[i];
      out += fmt::format("  static constexpr ::velmora::pb::EnumValue kDebugNames{}[] = {{\n", i);
      for (int v = 0; v < e->value_count(); ++v) {
        out += fmt::format("      {{{}, {}}},\n", literal(debug_enum_value_name(e->value(v))),
                           e->value(v)->number());
      }
      out += "  };\n";
    }
    return out;
  }

 private:
  std::vector<const gp::EnumDescriptor*> enums_;
};

// A statement that appends the debug text of one value `v` of the field's type
// (the element type of a repeated field).
std::string value_stmt(const gp::FieldDescriptor* field, std::string_view v, EnumTables& enums) {
  // Integer widths share a helper and only signedness matters. The enum case has a side effect: it
  // registers the enum in enums.
  switch (field->type()) {
    case F::TYPE_STRING:
      return fmt::format("::velmora::pb::debug_string({}, out);", v);
    case F::TYPE_BYTES:
      return fmt::format("::velmora::pb::debug_bytes({}, out);", v);
    case F::TYPE_BOOL:
      return fmt::format("::velmora::pb::debug_bool({}, out);", v);
    case F::TYPE_FLOAT:
      return fmt::format("::velmora::pb::debug_float({}, out);", v);
    case F::TYPE_DOUBLE:
      return fmt::format("::velmora::pb::debug_double({}, out);", v);
    case F::TYPE_INT32:
    case F::TYPE_SINT32:
    case F::TYPE_SFIXED32:
    case F::TYPE_INT64:
    case F::TYPE_SINT64:
    case F::TYPE_SFIXED64:
      return fmt::format("::velmora::pb::debug_int({}, out);", v);
    case F::TYPE_UINT32:
    case F::TYPE_FIXED32:
    case F::TYPE_UINT64:
    case F::TYPE_FIXED64:
      return fmt::format("::velmora::pb::debug_uint({}, out);", v);
    case F::TYPE_ENUM:
      return fmt::format("::velmora::pb::debug_enum({}, {}, out);", v,
                         enums.table_for(field->enum_type()));
    case F::TYPE_MESSAGE:
    case F::TYPE_GROUP:
      // Unqualified: argument-dependent lookup finds the function of the value's namespace.
      return fmt::format("debug_fmt(::velmora::pb::unbox({}), out);", v);
  }
  return "";
}

std::string element_lambda(const gp::FieldDescriptor* field, EnumTables& enums) {
  // The generic parameter lets the same text serve any element type, and the capture by reference
  // gives the body access to out.
  return fmt::format("[&](const auto& v) {{ {} }}", value_stmt(field, "v", enums));
}

// Statements that append the value of a field that is not in a real oneof.
std::string field_stmts(const gp::FieldDescriptor* field, EnumTables& enums) {
  const std::string member = "message." + member_name(field);
  // The order of the tests matters: a map field is also repeated, so it has to be caught first.
  if (field->is_map()) {
    const gp::Descriptor* entry = field->message_type();
    return fmt::format("  ::velmora::pb::debug_map({}, out, {}, {});\n", member,
                       element_lambda(entry->map_key(), enums),
                       element_lambda(entry->map_value(), enums));
  }
  if (field->is_repeated()) {
    return fmt::format("  ::velmora::pb::debug_list({}, out, {});\n", member,
                       element_lambda(field, enums));
  }
  // Covers message fields as well as scalars declared optional; implicit scalars fall through and
  // are printed bare.
  if (field->has_presence()) {
    return fmt::format("  ::velmora::pb::debug_option({}, out, {});\n", member,
                       element_lambda(field, enums));
  }
  return "  " + value_stmt(field, member, enums) + "\n";
}

// "None", or "Some(Member(value))" for the member that is set.
std::string oneof_stmts(const gp::OneofDescriptor* oneof, EnumTables& enums) {
  // Builds one if / else-if chain in which each accessor yields a pointer that is null unless its
  // member is set. For a member named text the output is "Some(Text(", the value, then "))"; the
  // final else appends "None".
  const std::string member = "message." + cpp_ident(oneof->name());
  std::string out;
  for (int i = 0; i < oneof->field_count(); ++i) {
    const gp::FieldDescriptor* f = oneof->field(i);
    out += fmt::format("  {}if (const auto* p = {}.{}()) {{\n", i == 0 ? "" : "} else ", member,
                       oneof_accessor(f));
    out += fmt::format("    out.append({});\n", literal("Some(" + upper_camel(f->name()) + "("));
    out += "    " + value_stmt(f, "*p", enums) + "\n";
    out += "    out.append(\"))\");\n";
  }
  out += "  } else {\n    out.append(\"None\");\n  }\n";
  return out;
}

// The namespace the message's functions go in.
std::string message_ns(const gp::Descriptor* message) {
  return type_ns(message);
}

// Hooks the debug rendering into the generator for every message.
class DebugExtension final : public Extension {
 public:
  void header_includes(const gp::FileDescriptor*, std::string& out) override {
    out += debug_source_includes();
  }
  void source_includes(const gp::FileDescriptor*, std::string& out) override {
    out += debug_source_includes();
  }
  void header_after(const gp::Descriptor* message, const FileModel&, std::string& out) override {
    out += debug_decl(message);
  }
  void source_definitions(const gp::Descriptor* message, const FileModel&,
                          std::string& out) override {
    out += debug_def(message);
  }
  void registry_definitions(const std::vector<const gp::FileDescriptor*>&,
                            std::string& out) override {
    out += debug_source_includes();
  }
  void registry_ops(const gp::Descriptor* message, RegistryOps& ops) override {
    // Map entries get no debug function, so an entry here would refer to one that does not exist.
    if (!is_map_entry(message)) ops.debug = debug_registry_entry(message);
  }
};

// Constructed during static initialisation, so the hooks are in place without an explicit call.
DebugExtension debug_extension;

}  // namespace

std::string debug_enum_value_name(const gp::EnumValueDescriptor* value) {
  // Both names are camel-cased before comparing, so differing case styles still match. For enum
  // Color, ColorRed becomes Red, while Colorful stays whole because "f" is no capital. Color2
  // stays too, and a name equal to the prefix is kept rather than emptied.
  const std::string prefix = upper_camel(value->type()->name());
  const std::string name = upper_camel(value->name());
  // Only a true prefix is dropped: "Foo" is not stripped from "Foobar".
  if (name.size() > prefix.size() && name.starts_with(prefix)) {
    const char next = name[prefix.size()];
    if (next >= 'A' && next <= 'Z') return name.substr(prefix.size());
  }
  return name;
}

std::string debug_source_includes() {
  return "#include \"protocol/runtime/debug_text.h\"\n";
}

std::string debug_decl(const gp::Descriptor* message) {
  if (is_map_entry(message)) return "";
  return fmt::format(
      "namespace {} {{\nvoid debug_fmt(const {}& message, ::std::string& out);\n}}\n",
      message_ns(message), qualified(message));
}

std::string debug_def(const gp::Descriptor* message) {
  if (is_map_entry(message)) return "";
  // One set per function, so table numbers restart at 0 in each message without clashing.
  EnumTables enums;
  std::string body;

  // Plain fields in declaration order, then each oneof under its own name, as the fields
  // of the prost struct are laid out.
  struct Item {
    std::string name;
    std::string stmts;
  };
  std::vector<Item> items;
  for (const gp::FieldDescriptor* f : plain_fields(message)) {
    items.push_back({f->name(), field_stmts(f, enums)});
  }
  // Protobuf lists real oneofs before the synthetic ones of proto3 optionals, so indexes below
  // this count reach real ones only.
  for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
    const gp::OneofDescriptor* o = message->oneof_decl(i);
    items.push_back({o->name(), oneof_stmts(o, enums)});
  }

  const std::string type_name = upper_camel(message->name());
  // A message without fields prints its bare name, with no braces.
  if (items.empty()) {
    body += fmt::format("  out.append({});\n", literal(type_name));
  } else {
    for (size_t i = 0; i < items.size(); ++i) {
      // The first label opens the braces and later ones start with a comma: for Led with id and
      // mode, "Led { id: " and then ", mode: ". Labels use the proto name, while the value is read
      // through the C++ member name.
      const std::string lead = i == 0 ? type_name + " { " : ", ";
      body += fmt::format("  out.append({});\n", literal(lead + items[i].name + ": "));
      body += items[i].stmts;
    }
    body += "  out.append(\" }\");\n";
  }

  // With no fields the parameter is never read, so its name is commented out to avoid an
  // unused-parameter warning in the generated code.
  const bool uses_message = !items.empty();
  return fmt::format(
      "namespace {} {{\nvoid debug_fmt(const {}& {}, ::std::string& out) {{\n{}{}}}\n}}\n",
      message_ns(message), qualified(message), uses_message ? "message" : "/*message*/",
      enums.declarations(), body);
}

std::string debug_registry_entry(const gp::Descriptor* message) {
  return fmt::format("&::velmora::pb::debug_from_bytes<{}>", qualified(message));
}

}  // namespace velmora::codegen
