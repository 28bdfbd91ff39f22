// Emits the JSON form of the messages that the two tunnel frames can carry: for each such
// message, in the message's namespace,
//   bool json_write(const Msg& message, ::velmora::pb::json::Writer& w);
//   bool json_read(::velmora::pb::json::Reader& r, Msg& message);
// which the runtime's json::serialize / json::deserialize drive. Messages outside the
// frames get nothing: no other message travels as JSON.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/codegen/emit.h"
#include "protocol/codegen/extension.h"
#include "protocol/codegen/names.h"

namespace velmora::codegen {
namespace {

// Builds the C++ text of JSON readers and writers as strings; the JSON itself is handled later by
// the code emitted here. The JsonExtension hooks receive a file or a message, and has_json decides
// from the cached walk in json_messages whether anything is emitted for it. emit_write and
// emit_read then lay out the function bodies and ask write_value and read_value for the code of a
// single value, while google.protobuf.Any goes to emit_any. Nested messages are handled by calls
// to their own json_write and json_read, so those declarations must come before the definitions
// that use them.
constexpr const char* kFrames[] = {"velmora.agent.v2.TunnelAgentToServer",
                                   "velmora.agent.v2.TunnelServerToAgent"};
constexpr const char* kAny = "google.protobuf.Any";

// Quotes text as a C++ literal for the generated source, not as JSON. Only the quote and the
// backslash are escaped, so a JSON key "a": comes out as "\"a\":". A newline would be copied raw
// and break the literal, so callers must pass plain names and messages.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Every message reachable from the frames through message-typed fields, map values included.
const std::set<const gp::Descriptor*>& json_messages(const gp::DescriptorPool* pool) {
  // The set is computed once per pool. The returned reference stays valid because std::map does
  // not move its nodes. Messages added to a pool after the first call would be missed, so the pool
  // has to be complete by then.
  static std::map<const gp::DescriptorPool*, std::set<const gp::Descriptor*>> cache;
  auto [it, inserted] = cache.try_emplace(pool);
  if (!inserted) return it->second;
  std::vector<const gp::Descriptor*> todo;
  for (const char* name : kFrames) {
    // A frame missing from the pool is no error. With neither frame present the set is empty and
    // has_json is false for the whole pool.
    if (const gp::Descriptor* d = pool->FindMessageTypeByName(name)) todo.push_back(d);
  }
  while (!todo.empty()) {
    const gp::Descriptor* d = todo.back();
    todo.pop_back();
    // A map field's message type is its synthetic entry. The walk steps through it to the value
    // type and keeps the entry itself out of the set, so a map from string to string adds nothing.
    if (is_map_entry(d)) {
      if (const gp::FieldDescriptor* v = d->map_value(); v->message_type())
        todo.push_back(v->message_type());
      continue;
    }
    // Insertion doubles as the visited mark, which ends the walk when message types refer to
    // themselves or to one another.
    if (!it->second.insert(d).second) continue;
    for (int i = 0; i < d->field_count(); ++i) {
      if (const gp::Descriptor* t = d->field(i)->message_type()) todo.push_back(t);
    }
  }
  return it->second;
}

bool is_frame(const gp::Descriptor* message) {
  for (const char* name : kFrames) {
    if (message->full_name() == name) return true;
  }
  return false;
}

bool has_json(const gp::Descriptor* message) {
  return !is_map_entry(message) && json_messages(message->file()->pool()).contains(message);
}

bool file_has_json(const gp::FileDescriptor* file) {
  const auto& set = json_messages(file->pool());
  for (const gp::Descriptor* d : set) {
    if (d->file() == file) return true;
  }
  return false;
}

// Builds the argument that read_enum needs: the enum's value table and two texts listing its
// names. For values A and B the texts are one of: ["A", "B"] and A or B; a third value C turns the
// second into one of A, B, C, and a single value leaves just A. In the second text the names stand
// in backquotes.
std::string enum_info(const gp::EnumDescriptor* e) {
  std::string expectation = "one of: [";
  std::string variants;
  const int n = e->value_count();
  if (n > 2) variants = "one of ";
  for (int i = 0; i < n; ++i) {
    const std::string& name = e->value(i)->name();
    if (i > 0) expectation += ", ";
    expectation += "\"" + name + "\"";
    if (i > 0) variants += n == 2 ? " or " : ", ";
    variants += "`" + name + "`";
  }
  expectation += "]";
  return fmt::format("::velmora::pb::json::EnumInfo{{::{}::{}_values(), {}, {}}}", type_ns(e),
                     e->name(), literal(expectation), literal(variants));
}

// Statement reading one value of the field's type into the lvalue `dst`.
std::string read_value(const gp::FieldDescriptor* f, const std::string& dst) {
  using FD = gp::FieldDescriptor;
  // Yields a bool expression without a semicolon, so callers can put it in an if or after ||. The
  // reader method follows the C++ type, not the wire encoding: int32, sint32 and sfixed32 share
  // read_int32. dst must be inserted just once, because callers pass expressions with side effects
  // such as m.x.emplace().
  switch (f->type()) {
    case FD::TYPE_STRING:
      return fmt::format("r.read_string({})", dst);
    case FD::TYPE_BYTES:
      return fmt::format("r.read_bytes({})", dst);
    case FD::TYPE_BOOL:
      return fmt::format("r.read_bool({})", dst);
    case FD::TYPE_INT32:
    case FD::TYPE_SINT32:
    case FD::TYPE_SFIXED32:
      return fmt::format("r.read_int32({})", dst);
    case FD::TYPE_UINT32:
    case FD::TYPE_FIXED32:
      return fmt::format("r.read_uint32({})", dst);
    case FD::TYPE_INT64:
    case FD::TYPE_SINT64:
    case FD::TYPE_SFIXED64:
      return fmt::format("r.read_int64({})", dst);
    case FD::TYPE_UINT64:
    case FD::TYPE_FIXED64:
      return fmt::format("r.read_uint64({})", dst);
    case FD::TYPE_DOUBLE:
      return fmt::format("r.read_double({})", dst);
    case FD::TYPE_FLOAT:
      return fmt::format("r.read_float({})", dst);
    case FD::TYPE_ENUM:
      return fmt::format("r.read_enum({}, {})", dst, enum_info(f->enum_type()));
    case FD::TYPE_MESSAGE:
    case FD::TYPE_GROUP:
      return fmt::format("::{}::json_read(r, {})", type_ns(f->message_type()), dst);
  }
  return "false";
}

// Statement writing one value held in the expression `src`; false when it cannot.
std::string write_value(const gp::FieldDescriptor* f, const std::string& src) {
  using FD = gp::FieldDescriptor;
  // Unlike read_value this yields a whole statement. An enum or a nested message can fail, and its
  // statement then returns false from the generated json_write, which carries the failure up
  // through the enclosing messages. A float shares float64 with double because the widening is
  // exact.
  switch (f->type()) {
    case FD::TYPE_STRING:
      return fmt::format("w.string({});", src);
    case FD::TYPE_BYTES:
      return fmt::format("w.bytes({});", src);
    case FD::TYPE_BOOL:
      return fmt::format("w.boolean({});", src);
    case FD::TYPE_INT32:
    case FD::TYPE_SINT32:
    case FD::TYPE_SFIXED32:
      return fmt::format("w.int32({});", src);
    case FD::TYPE_UINT32:
    case FD::TYPE_FIXED32:
      return fmt::format("w.uint32({});", src);
    case FD::TYPE_INT64:
    case FD::TYPE_SINT64:
    case FD::TYPE_SFIXED64:
      return fmt::format("w.int64({});", src);
    case FD::TYPE_UINT64:
    case FD::TYPE_FIXED64:
      return fmt::format("w.uint64({});", src);
    case FD::TYPE_DOUBLE:
    case FD::TYPE_FLOAT:
      return fmt::format("w.float64({});", src);
    case FD::TYPE_ENUM:
      return fmt::format("if (!w.enumeration({}, ::{}::{}_values())) return false;", src,
                         type_ns(f->enum_type()), f->enum_type()->name());
    case FD::TYPE_MESSAGE:
    case FD::TYPE_GROUP:
      return fmt::format("if (!::{}::json_write({}, w)) return false;", type_ns(f->message_type()),
                         src);
  }
  return "return false;";
}

bool is_message(const gp::FieldDescriptor* f) {
  return f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE;
}

// Whether the writer always emits the field, and the condition otherwise.
struct Presence {
  bool always = true;
  std::string condition;
};

// Writes keys with the separator decided at generation time where the order allows.
class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) {}

  // Opens a member; `conditional` members sit inside an if-block the caller opened.
  void key(const std::string& json_name, bool conditional) {
    const std::string k = literal("\"" + json_name + "\":");
    // Take an optional a, a plain b and an optional c. For a the state is kFirst: no comma, and
    // first becomes false at run time. For b it is kUnknown, so the emitted code tests first. By c
    // a member has surely been written, so the comma is part of the literal, as in ,"c":
    if (state_ == kNotFirst) {
      put(out_, "    out.append({});\n", literal(",\"" + json_name + "\":"));
    } else if (state_ == kFirst) {
      put(out_, "    out.append({});\n", k);
      if (conditional) out_ += "    first = false;\n";
    } else {
      out_ += "    if (!first) out.push_back(',');\n";
      out_ += "    first = false;\n";
      put(out_, "    out.append({});\n", k);
    }
    // A conditional member leaves the state alone here because the cases of a oneof share the
    // state from before the switch: at most one case runs, so none may count as written before
    // another.
    if (!conditional) state_ = kNotFirst;
  }
  // After a conditional member: the separator is known only if it already was.
  void after_conditional() {
    // To be called once after an if-block or a whole oneof switch. kNotFirst is kept, since an
    // earlier member was written in any case.
    if (state_ == kFirst) state_ = kUnknown;
  }

 private:
  enum { kFirst, kNotFirst, kUnknown } state_ = kFirst;
  std::string& out_;
};

// The star goes in front of the whole access expression, so a boxed optional x is written as
// **m.x: one star for the optional, one for the Box.
std::string boxed_deref(const gp::FieldDescriptor* f, const FileModel& model) {
  return model.boxed.contains(f) ? "*" : "";
}

// Plain fields come first in declaration order and oneofs after them, whatever their field
// numbers. Maps, repeated fields and scalars without presence are written even when empty or zero.
void emit_write(const gp::Descriptor* m, const FileModel& model, std::string& out) {
  const std::string q = qualified(m);
  put(out, "bool json_write(const {}& m, ::velmora::pb::json::Writer& w) {{\n", q);
  // Some messages never read the flag, for instance one whose first member is unconditional; the
  // cast to void prevents an unused-variable warning in the generated code.
  out += "  auto& out = w.out();\n  bool first = true;\n  (void)first;\n  out.push_back('{');\n";
  MemberWriter members(out);
  for (const gp::FieldDescriptor* f : plain_fields(m)) {
    const std::string name = member_name(f);
    const std::string box = boxed_deref(f, model);
    // Maps must be tested before repeated fields, because protobuf reports a map field as repeated
    // too.
    if (f->is_map()) {
      out += "  {\n";
      members.key(f->json_name(), false);
      put(out,
          "    out.push_back('{{');\n"
          "    bool first_entry = true;\n"
          "    for (const auto& [k, v] : m.{}) {{\n"
          "      if (!first_entry) out.push_back(',');\n"
          "      first_entry = false;\n"
          "      w.string(k);\n"
          "      out.push_back(':');\n"
          "      {}\n"
          "    }}\n"
          "    out.push_back('}}');\n  }}\n",
          name, write_value(f->message_type()->map_value(), box + "v"));
    } else if (f->is_repeated()) {
      // The emitted braces limit the scope of first_item; without them a second repeated field
      // would declare the same name again.
      out += "  {\n";
      members.key(f->json_name(), false);
      put(out,
          "    out.push_back('[');\n"
          "    bool first_item = true;\n"
          "    for (const auto& v : m.{}) {{\n"
          "      if (!first_item) out.push_back(',');\n"
          "      first_item = false;\n"
          "      {}\n"
          "    }}\n"
          "    out.push_back(']');\n  }}\n",
          name, write_value(f, box + "v"));
    } else if (is_message(f) || is_optional_scalar(f)) {
      // An unset member leaves out its key altogether; no null is written.
      put(out, "  if (m.{}) {{\n", name);
      members.key(f->json_name(), true);
      put(out, "    {}\n  }}\n", write_value(f, box + "*m." + name));
      members.after_conditional();
    } else {
      out += "  {\n";
      members.key(f->json_name(), false);
      put(out, "    {}\n  }}\n", write_value(f, "m." + name));
    }
  }
  for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
    const gp::OneofDescriptor* o = m->oneof_decl(i);
    put(out, "  switch (m.{}.value.index()) {{\n", cpp_ident(o->name()));
    for (int j = 0; j < o->field_count(); ++j) {
      const gp::FieldDescriptor* f = o->field(j);
      // Variant alternatives for members count from 1 in the order of the oneof's fields; index 0
      // falls to the default case and writes nothing. emit_read uses the same j + 1 for emplace,
      // so both must match the order in which the variant is declared.
      put(out, "  case {}: {{\n", j + 1);
      members.key(f->json_name(), true);
      put(out, "    {}\n    break;\n  }}\n",
          write_value(f, boxed_deref(f, model) + fmt::format("::std::get<{}>(m.{}.value)", j + 1,
                                                             cpp_ident(o->name()))));
    }
    out += "  default: break;\n  }\n";
    members.after_conditional();
  }
  out += "  out.push_back('}');\n  return true;\n}\n";
}

// `if (key == a || key == b)` for the names the reader accepts.
std::string key_test(const gp::FieldDescriptor* f) {
  // For a field type_url the emitted test is key == "typeUrl" || key == "type_url"; a name equal
  // in both forms, such as value, is tested once. The writer uses the JSON name alone.
  std::string test = fmt::format("key == {}", literal(f->json_name()));
  if (f->name() != f->json_name()) test += fmt::format(" || key == {}", literal(f->name()));
  return test;
}

// The generated function is an endless loop over keys, left by return. A block for a known key
// ends in continue, so control that gets past the blocks has met an unknown key. Fields absent
// from the text keep what m held on entry.
void emit_read(const gp::Descriptor* m, const FileModel& model, std::string& out) {
  const std::string q = qualified(m);
  put(out, "bool json_read(::velmora::pb::json::Reader& r, {}& m) {{\n", q);
  put(out, "  if (!r.begin_message({})) return false;\n", literal("struct " + m->full_name()));
  std::vector<const gp::FieldDescriptor*> flagged;
  for (const gp::FieldDescriptor* f : plain_fields(m)) {
    // Maps, vectors and plain scalars cannot tell unset from empty or zero, so they need a flag to
    // detect a repeated key. The others use has_value.
    if (f->is_repeated() || !(is_message(f) || is_optional_scalar(f))) flagged.push_back(f);
  }
  for (const gp::FieldDescriptor* f : flagged) put(out, "  bool seen_{} = false;\n", f->name());
  out += "  ::std::string_view key;\n  for (;;) {\n";
  // Appended without fmt, so braces are single here; in the templates passed to put they must be
  // doubled.
  out +=
      "    switch (r.next_key(key)) {\n"
      "      case ::velmora::pb::json::Next::kEnd: return true;\n"
      "      case ::velmora::pb::json::Next::kError: return false;\n"
      "      case ::velmora::pb::json::Next::kItem: break;\n"
      "    }\n";
  // A negative result is an error, zero means a value follows, and a positive one means null was
  // taken. Null leaves the member unset, so the same key may come again without counting as a
  // duplicate.
  const std::string null_check =
      "      if (const int null = r.take_null(); null != 0) {\n"
      "        if (null < 0) return false;\n"
      "        continue;\n"
      "      }\n";
  for (const gp::FieldDescriptor* f : plain_fields(m)) {
    const std::string name = member_name(f);
    const std::string box = boxed_deref(f, model);
    put(out, "    if ({}) {{\n", key_test(f));
    const std::string dup = fmt::format("return r.fail_duplicate({});", literal(f->json_name()));
    if (f->is_map()) {
      put(out, "      if (seen_{}) {}\n      seen_{} = true;\n", f->name(), dup, f->name());
      const gp::FieldDescriptor* value = f->message_type()->map_value();
      // When a key repeats inside the map, operator[] returns the existing entry. Resetting v
      // first makes the later entry replace the earlier one instead of being read on top of it.
      put(out,
          "      if (!r.colon() || !r.begin_map()) return false;\n"
          "      for (;;) {{\n"
          "        ::std::string_view entry_key;\n"
          "        const auto next = r.next_key(entry_key);\n"
          "        if (next == ::velmora::pb::json::Next::kEnd) break;\n"
          "        if (next == ::velmora::pb::json::Next::kError) return false;\n"
          "        ::std::string k(entry_key);\n"
          "        if (!r.colon()) return false;\n"
          "        auto& v = m.{}[::std::move(k)];\n"
          "        v = {{}};\n"
          "        if (!{}) return false;\n"
          "      }}\n",
          name, read_value(value, box + "v"));
    } else if (f->is_repeated()) {
      put(out, "      if (seen_{}) {}\n      seen_{} = true;\n", f->name(), dup, f->name());
      out +=
          "      if (!r.colon() || !r.begin_array()) return false;\n      for (;;) {\n"
          "        const auto next = r.next_element();\n"
          "        if (next == ::velmora::pb::json::Next::kEnd) break;\n"
          "        if (next == ::velmora::pb::json::Next::kError) return false;\n";
      if (is_message(f)) {
        put(out, "        if (!{}) return false;\n",
            read_value(f, box + "m." + name + ".emplace_back()"));
      } else {
        // Scalars are read into a local first because std::vector<bool> hands out proxies, not
        // bool objects that a reader could fill in place.
        put(out,
            "        typename ::std::remove_cvref_t<decltype(m.{})>::value_type v{{}};\n"
            "        if (!{}) return false;\n"
            "        m.{}.push_back(::std::move(v));\n",
            name, read_value(f, "v"), name);
      }
      out += "      }\n";
    } else if (is_message(f) || is_optional_scalar(f)) {
      // Tested before the value is read, since emplace would discard the first value silently.
      put(out, "      if (m.{}.has_value()) {}\n", name, dup);
      out += "      if (!r.colon()) return false;\n" + null_check;
      // The member is set before its content is read, so a failed read can leave m partly filled;
      // callers should not use it after a false result.
      put(out, "      if (!{}) return false;\n", read_value(f, box + "m." + name + ".emplace()"));
    } else {
      put(out, "      if (seen_{}) {}\n      seen_{} = true;\n", f->name(), dup, f->name());
      put(out, "      if (!r.colon() || !{}) return false;\n", read_value(f, "m." + name));
    }
    out += "      continue;\n    }\n";
  }
  for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
    const gp::OneofDescriptor* o = m->oneof_decl(i);
    const std::string oneof = cpp_ident(o->name());
    for (int j = 0; j < o->field_count(); ++j) {
      const gp::FieldDescriptor* f = o->field(j);
      put(out, "    if ({}) {{\n", key_test(f));
      // Any member key while a member is held is a duplicate, before its value is looked at.
      put(out, "      if (m.{}.has_value()) return r.fail_duplicate({});\n", oneof,
          literal(f->json_name()));
      // Null selects no member: the oneof stays empty and a key of another member may still
      // follow.
      out += "      if (!r.colon()) return false;\n" + null_check;
      put(out, "      if (!{}) return false;\n",
          read_value(f, boxed_deref(f, model) +
                            fmt::format("m.{}.value.template emplace<{}>()", oneof, j + 1)));
      out += "      continue;\n    }\n";
    }
  }
  // An unknown key is skipped together with its value, in contrast to emit_any, which fails on it.
  out += "    if (!r.colon() || !r.skip_value()) return false;\n  }\n}\n";
}

// google.protobuf.Any travels as its two fields, empty ones left out, and refuses keys it
// does not know.
void emit_any(const gp::Descriptor* m, std::string& out) {
  const std::string q = qualified(m);
  // The comma depends on type_url alone, the one member that can precede value. With both empty
  // the output is {}.
  put(out,
      "bool json_write(const {}& m, ::velmora::pb::json::Writer& w) {{\n"
      "  auto& out = w.out();\n"
      "  out.push_back('{{');\n"
      "  if (!m.type_url.empty()) {{\n"
      "    out.append(\"\\\"typeUrl\\\":\");\n"
      "    w.string(m.type_url);\n"
      "  }}\n"
      "  if (!m.value.empty()) {{\n"
      "    if (!m.type_url.empty()) out.push_back(',');\n"
      "    out.append(\"\\\"value\\\":\");\n"
      "    w.bytes(m.value);\n"
      "  }}\n"
      "  out.push_back('}}');\n"
      "  return true;\n"
      "}}\n",
      q);
  // Both spellings set one flag, so typeUrl followed by type_url in the same object is a
  // duplicate.
  put(out,
      "bool json_read(::velmora::pb::json::Reader& r, {}& m) {{\n"
      "  if (!r.begin_message(\"struct google.protobuf.Any\")) return false;\n"
      "  bool seen_type_url = false;\n"
      "  bool seen_value = false;\n"
      "  ::std::string_view key;\n"
      "  for (;;) {{\n"
      "    switch (r.next_key(key)) {{\n"
      "      case ::velmora::pb::json::Next::kEnd: return true;\n"
      "      case ::velmora::pb::json::Next::kError: return false;\n"
      "      case ::velmora::pb::json::Next::kItem: break;\n"
      "    }}\n"
      "    if (key == \"typeUrl\" || key == \"type_url\") {{\n"
      "      if (seen_type_url) return r.fail_duplicate(\"typeUrl\");\n"
      "      seen_type_url = true;\n"
      "      if (!r.colon() || !r.read_string(m.type_url)) return false;\n"
      "    }} else if (key == \"value\") {{\n"
      "      if (seen_value) return r.fail_duplicate(\"value\");\n"
      "      seen_value = true;\n"
      "      if (!r.colon() || !r.read_bytes(m.value)) return false;\n"
      "    }} else {{\n"
      "      return r.fail(::std::string(\"unknown field `\") + ::std::string(key) +\n"
      "                    \"`, expected one of `type_url`, `typeUrl`, `value`\");\n"
      "    }}\n"
      "  }}\n"
      "}}\n",
      q);
}

class JsonExtension final : public Extension {
 public:
  void header_includes(const gp::FileDescriptor* file, std::string& out) override {
    // The functions declared by header_after name Writer and Reader, so one qualifying message is
    // enough to need this include.
    if (file_has_json(file)) out += "#include \"protocol/runtime/json.h\"\n";
  }
  void source_includes(const gp::FileDescriptor* file, std::string& out) override {
    // Needed for std::remove_cvref_t, with which emit_read finds the element type of scalar
    // vectors.
    if (file_has_json(file)) out += "#include <type_traits>\n";
  }
  // The four operations through which the tunnel relay turns frames into text and back.
  void struct_members(const gp::Descriptor* message, const FileModel&, std::string& out) override {
    if (!is_frame(message)) return;
    put(out,
        "  // The JSON form in which the frame crosses Redis, or \"Invalid variant {{n}}\".\n"
        "  ::std::expected<::std::string, ::std::string> serialize() const;\n"
        "  // The frame of one whole JSON text, or the reader's failure with its position.\n"
        "  static ::std::expected<{}, ::std::string> deserialize(::std::string_view text);\n",
        message->name());
  }
  void header_after(const gp::Descriptor* message, const FileModel&, std::string& out) override {
    if (!has_json(message)) return;
    const std::string q = qualified(message);
    // Placed in the header so that generated definitions can call these by qualified name, even
    // when two messages refer to each other and one definition has to come first.
    put(out,
        "namespace {} {{\n"
        "bool json_write(const {}& message, ::velmora::pb::json::Writer& w);\n"
        "bool json_read(::velmora::pb::json::Reader& r, {}& message);\n"
        "}}\n",
        type_ns(message), q, q);
  }
  void source_definitions(const gp::Descriptor* message, const FileModel& model,
                          std::string& out) override {
    if (!has_json(message)) return;
    put(out, "namespace {} {{\n", type_ns(message));
    // Must use the same test as struct_members, or a declared member would lack its definition. A
    // frame also passes has_json, since the walk starts from the frames.
    if (is_frame(message)) {
      // Inside the message's namespace, so the unqualified name needs no leading "::".
      const std::string q = message->name();
      put(out,
          "::std::expected<::std::string, ::std::string> {}::serialize() const {{\n"
          "  return ::velmora::pb::json::serialize(*this);\n"
          "}}\n"
          "::std::expected<{}, ::std::string> {}::deserialize(::std::string_view text) {{\n"
          "  return ::velmora::pb::json::deserialize<{}>(text);\n"
          "}}\n",
          q, q, q, q);
    }
    if (message->full_name() == kAny) {
      emit_any(message, out);
    } else {
      emit_write(message, model, out);
      emit_read(message, model, out);
    }
    out += "}\n";
  }
  void registry_definitions(const std::vector<const gp::FileDescriptor*>&,
                            std::string& out) override {
    out += "#include \"protocol/runtime/json.h\"\n";
  }
  void registry_ops(const gp::Descriptor* message, RegistryOps& ops) override {
    // Returning here leaves both entries at their "nullptr" default.
    if (!has_json(message)) return;
    ops.json_read = "&::velmora::pb::json::read_to_binary<" + qualified(message) + ">";
    ops.json_write = "&::velmora::pb::json::write_from_binary<" + qualified(message) + ">";
  }
};

// Exists for its constructor, which runs Extension() when the plugin starts; the hooks are then
// reached through the base class.
JsonExtension json_extension;

}  // namespace
}  // namespace velmora::codegen
